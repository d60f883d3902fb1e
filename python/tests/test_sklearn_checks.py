"""scikit-learn's own checks of the estimators, every one of them: no check
is skipped (neither estimator declares tags that would skip one). They run
on every scikit-learn the package is tested with, from Debian's 1.2 to the
current release, with DeprecationWarning and FutureWarning as errors, so
that a use of what scikit-learn is about to take away fails here first."""

import pytest
from sklearn.utils.estimator_checks import parametrize_with_checks

from wyrl import WYRLClassifier, WYRLSearchCV

# A grid that still searches (two depths, two rungs of halving) but trains
# in moments on the checks' small data sets.
SMALL_SEARCH = WYRLSearchCV(
    depth=(0, 1), l=(0.1,), sigma=(1.0,), cv=2, max_iter=40, extensions=0, rungs=2, eta=2
)


@pytest.mark.filterwarnings("error::DeprecationWarning", "error::FutureWarning")
@parametrize_with_checks([WYRLClassifier(), SMALL_SEARCH])
def test_scikit_learn_checks(estimator, check):
    check(estimator)
